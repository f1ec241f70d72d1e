// Globals the libp2p packages call that older Node releases lack: Node 20 has no
// Promise.withResolvers, and Node 18 (Debian 12's) no CustomEvent either.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
if (typeof globalThis.CustomEvent !== 'function') {
  globalThis.CustomEvent = class CustomEvent extends Event {
    #detail
    constructor (type, options = {}) {
      super(type, options)
      this.#detail = options.detail ?? null
    }

    get detail () { return this.#detail }
  }
}
