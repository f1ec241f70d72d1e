// A JavaScript libp2p node for the interoperability tests of the C++ stack. It only ever
// listens on and dials 127.0.0.1, and exits on its own after --lifetime seconds.
//
//   node node.mjs --protocol P --serve [--lifetime S]
//       prints "LISTEN <multiaddr>", answers each request: "big:N" gets N pattern bytes,
//       anything else gets "js:" + the request.
//       with --mdns (only where every interface is loopback, i.e. in a test's own network
//       namespace) it also announces itself and prints "DISCOVERED <peer id> <addresses>".
//   node node.mjs --protocol P --dial <multiaddr> --request TEXT [--request TEXT ...]
//       one stream per request; prints "RESPONSE <i> <length> <ok|bad> <first bytes>".
import './older-node-shim.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { multiaddr } from '@multiformats/multiaddr'
import { networkInterfaces } from 'node:os'
import { readAll, sendAll } from './streams.mjs'

const args = process.argv.slice(2)
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined }
const all = (name) => args.flatMap((a, i) => (a === name ? [args[i + 1]] : []))
const protocol = opt('--protocol')
const lifetime = Number(opt('--lifetime') ?? 60)

setTimeout(() => { console.log('LIFETIME_OVER'); process.exit(3) }, lifetime * 1000).unref()

const pattern = (n) => { const b = new Uint8Array(n); for (let i = 0; i < n; i++) b[i] = (i * 7 + 3) & 0xff; return b }
const isPattern = (b) => { for (let i = 0; i < b.length; i++) if (b[i] !== ((i * 7 + 3) & 0xff)) return false; return true }

const useMdns = args.includes('--mdns')
if (useMdns && Object.keys(networkInterfaces()).some((name) => name !== 'lo')) {
  console.log('REFUSED mdns outside an isolated namespace')
  process.exit(2)
}

const node = await createLibp2p({
  peerDiscovery: useMdns ? [mdns({ interval: 1000 })] : [],
  addresses: { listen: args.includes('--serve') ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 }
})

if (args.includes('--serve')) {
  await node.handle(protocol, async (stream) => {
    const req = new TextDecoder().decode(await readAll(stream, 1 << 20))
    const answer = req.startsWith('big:') ? pattern(Number(req.slice(4))) : new TextEncoder().encode('js:' + req)
    await sendAll(stream, answer)
    console.log(`SERVED ${answer.length}`)
  }, { maxInboundStreams: 100, maxOutboundStreams: 100 })
  for (const a of node.getMultiaddrs()) {
    if (!a.toString().startsWith('/ip4/127.')) { console.log('REFUSED'); process.exit(2) }
    console.log(`LISTEN ${a.toString()}`)
  }
  node.addEventListener('connection:close', () => console.log('CONNECTION_CLOSED'))
  node.addEventListener('peer:discovery', (e) => {
    console.log(`DISCOVERED ${e.detail.id.toString()} ${e.detail.multiaddrs.map(String).join(',')}`)
  })
} else {
  const target = multiaddr(opt('--dial'))
  if (!target.toString().startsWith('/ip4/127.')) { console.log('REFUSED'); process.exit(2) }
  let i = 0
  let failed = false
  for (const request of all('--request')) {
    try {
      const stream = await node.dialProtocol(target, protocol)
      await sendAll(stream, new TextEncoder().encode(request))
      const resp = await readAll(stream, 64 << 20)
      const ok = request.startsWith('big:') ? resp.length === Number(request.slice(4)) && isPattern(resp)
        : new TextDecoder().decode(resp) === 'cpp:' + request
      if (!ok) failed = true
      console.log(`RESPONSE ${i} ${resp.length} ${ok ? 'ok' : 'bad'} ${new TextDecoder().decode(resp.subarray(0, 24))}`)
    } catch (e) {
      failed = true
      console.log(`FAILURE ${i} ${e.name}: ${e.message}`)
    }
    i++
  }
  await node.stop()
  process.exit(failed ? 1 : 0)
}
