// Preloaded (node --import) by the test that runs the interop peers as on an older Node release:
// removes the globals that Debian 12's Node.js 18 does not have, so the shim has to supply them.
delete globalThis.CustomEvent
delete Promise.withResolvers
