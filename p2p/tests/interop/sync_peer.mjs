// A JavaScript libp2p node that speaks the vesko sync protocol, for the LAN tests of `vesko sync`.
// It runs only inside the tests' own network namespaces: every address it sees must be loopback
// or of the tests' LAN (10.231.0.0/24), and it listens on and dials nothing else. It exits on its
// own after --lifetime seconds.
//
//   node sync_peer.mjs --serve --listen IP --network-id NET --node-id ID --node-name NAME
//                      [--fixtures DIR] [--raw-index FILE] [--mdns] [--hold] [--greet] [--mute-chunks]
//                      [--lifetime S]
//       serves an index (DIR/index.json, a list of file entries) and chunks (DIR/chunks/<hex>);
//       with --raw-index the whole Index answer is FILE's bytes exactly as they are (any text, such
//       as entries no honest node writes);
//       prints "LISTEN <multiaddr>", then "ACCEPTED <node id>", "REJECTED <node id>",
//       "SERVED <request kind> <count>" per request. With --hold, the answer to each handshake
//       waits until a line "RELEASE <node id>" came on standard input (announced by
//       "HELD <node id>"). With --greet it sends a handshake to every peer it discovers
//       ("GREETED <answer>"). With --mute-chunks it never answers a chunk request.
//   node sync_peer.mjs --dial MULTIADDR --network-id NET --node-id ID --node-name NAME --out DIR
//       handshakes, asks for the index and then every chunk it names (100 a request), writes
//       DIR/index.json and DIR/chunks/<hex>; prints "HANDSHAKE <answer>", "INDEX <entries>",
//       "CHUNKS <received>"; exits 0 when every step got the expected kind of answer.
import './older-node-shim.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { mdns } from '@libp2p/mdns'
import { multiaddr } from '@multiformats/multiaddr'
import { networkInterfaces } from 'node:os'
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { createInterface } from 'node:readline'
import { readAll, sendAll } from './streams.mjs'

const PROTOCOL = '/vesko/sync/1.0.0'
const args = process.argv.slice(2)
const opt = (name) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : undefined }
const lifetime = Number(opt('--lifetime') ?? 60)
setTimeout(() => { console.log('LIFETIME_OVER'); process.exit(3) }, lifetime * 1000).unref()

const ours = (ip) => ip.startsWith('127.') || /^10\.231\.0\.\d+$/.test(ip)
const everyAddressOurs = Object.values(networkInterfaces()).flat()
  .every((a) => a.family !== 'IPv4' || ours(a.address))
if (!everyAddressOurs) { console.log('REFUSED outside the tests\' namespaces'); process.exit(2) }

const encode = (message) => new TextEncoder().encode(JSON.stringify(message))
const hex = (bytes) => Buffer.from(bytes).toString('hex')
const config = { network_id: opt('--network-id'), node_id: opt('--node-id'), node_name: opt('--node-name') }

const node = await createLibp2p({
  peerDiscovery: args.includes('--mdns') ? [mdns({ interval: 1000 })] : [],
  addresses: { listen: args.includes('--serve') ? [`/ip4/${opt('--listen')}/tcp/0`] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  connectionManager: { inboundConnectionThreshold: 1000, maxIncomingPendingConnections: 100 }
})

if (args.includes('--serve')) await serve()
else await pull()

async function serve () {
  if (!ours(opt('--listen') ?? '')) { console.log('REFUSED'); process.exit(2) }
  const dir = opt('--fixtures')
  const rawIndex = opt('--raw-index') ? readFileSync(opt('--raw-index')) : undefined
  const index = dir && !rawIndex ? JSON.parse(readFileSync(`${dir}/index.json`, 'utf8')) : []
  const chunkFile = (h) => `${dir}/chunks/${hex(h)}`
  const accepted = new Set()
  const waiting = new Map()
  const released = new Set()
  const held = async (nodeId) => {
    if (!args.includes('--hold') || released.has(nodeId)) return
    console.log(`HELD ${nodeId}`)
    await new Promise((resolve) => waiting.set(nodeId, [...(waiting.get(nodeId) ?? []), resolve]))
  }
  if (args.includes('--hold')) {
    createInterface({ input: process.stdin }).on('line', (line) => {
      const [word, id] = line.trim().split(' ')
      if (word !== 'RELEASE') return
      released.add(id)
      for (const resolve of waiting.get(id) ?? []) resolve()
      waiting.delete(id)
    })
  }
  const answer = async (peer, request) => {
    if (request === 'GetIndex' || (typeof request === 'object' && request !== null && 'GetIndex' in request)) {
      if (!accepted.has(peer)) return { Error: { message: 'Handshake required' } }
      if (rawIndex) {
        console.log(`SERVED GetIndex raw ${rawIndex.length}`)
        return rawIndex
      }
      console.log(`SERVED GetIndex ${index.length}`)
      return { Index: { entries: index } }
    }
    if (request?.Handshake) {
      const h = request.Handshake
      const [networkId, nodeId, nodeName] = Array.isArray(h) ? h : [h.network_id, h.node_id, h.node_name]
      if (networkId !== config.network_id) {
        console.log(`REJECTED ${nodeId}`)
        await held(nodeId)
        return { HandshakeRejected: { reason: "Network ID mismatch: the network ids differ" } }
      }
      accepted.add(peer)
      console.log(`ACCEPTED ${nodeId} ${nodeName}`)
      await held(nodeId)
      return { HandshakeOk: { node_id: config.node_id, node_name: config.node_name } }
    }
    if (request?.GetChunks) {
      if (!accepted.has(peer)) return { Error: { message: 'Handshake required' } }
      if (args.includes('--mute-chunks')) {
        console.log('MUTE GetChunks')
        await new Promise(() => {})
      }
      const hashes = Array.isArray(request.GetChunks) ? request.GetChunks[0] : request.GetChunks.hashes
      const chunks = []
      for (const h of hashes) {
        try { chunks.push({ hash: h, data: Array.from(readFileSync(chunkFile(h))) }) } catch {}
      }
      console.log(`SERVED GetChunks ${chunks.length}`)
      return { Chunks: { chunks } }
    }
    return undefined
  }
  await node.handle(PROTOCOL, async (stream, connection) => {
    const peer = connection.remotePeer.toString()
    let request
    try { request = JSON.parse(new TextDecoder().decode(await readAll(stream, 64 << 20))) } catch {}
    const response = await answer(peer, request)
    if (response === undefined) { await stream.close(); return }
    await sendAll(stream, response instanceof Uint8Array ? response : encode(response))
  }, { maxInboundStreams: 100, maxOutboundStreams: 100 })
  for (const a of node.getMultiaddrs()) console.log(`LISTEN ${a.toString()}`)
  if (args.includes('--greet')) {
    node.addEventListener('peer:discovery', async (e) => {
      const target = e.detail.multiaddrs.find((a) => a.toString().startsWith('/ip4/10.231.0.'))
      if (!target) return
      try {
        const stream = await node.dialProtocol(target.encapsulate(`/p2p/${e.detail.id.toString()}`), PROTOCOL)
        await sendAll(stream, encode({ Handshake: config }))
        console.log(`GREETED ${new TextDecoder().decode(await readAll(stream, 1 << 20))}`)
      } catch (err) {
        console.log(`GREET_FAILED ${err.name}: ${err.message}`)
      }
    })
  }
}

async function pull () {
  const target = multiaddr(opt('--dial'))
  const ip = target.toString().split('/')[2]
  if (!ours(ip)) { console.log('REFUSED'); process.exit(2) }
  const out = opt('--out')
  mkdirSync(`${out}/chunks`, { recursive: true })
  const ask = async (request) => {
    const stream = await node.dialProtocol(target, PROTOCOL)
    await sendAll(stream, encode(request))
    return JSON.parse(new TextDecoder().decode(await readAll(stream, 64 << 20)))
  }
  let ok = true
  try {
    const hello = await ask({ Handshake: config })
    console.log(`HANDSHAKE ${JSON.stringify(hello)}`)
    ok = Boolean(hello.HandshakeOk)
    if (ok) {
      const index = await ask('GetIndex')
      const entries = index.Index?.entries ?? []
      ok = Boolean(index.Index)
      writeFileSync(`${out}/index.json`, JSON.stringify(entries))
      console.log(`INDEX ${entries.length}`)
      const wanted = [...new Map(entries.flatMap((e) => e.chunks).map((c) => [hex(c.hash), c.hash])).values()]
      let received = 0
      for (let at = 0; ok && at < wanted.length; at += 100) {
        const answer = await ask({ GetChunks: { hashes: wanted.slice(at, at + 100) } })
        ok = Boolean(answer.Chunks)
        for (const c of answer.Chunks?.chunks ?? []) {
          writeFileSync(`${out}/chunks/${hex(c.hash)}`, Uint8Array.from(c.data))
          received++
        }
      }
      console.log(`CHUNKS ${received} of ${wanted.length} ${readdirSync(`${out}/chunks`).length}`)
    }
  } catch (e) {
    ok = false
    console.log(`FAILURE ${e.name}: ${e.message}`)
  }
  await node.stop()
  process.exit(ok ? 0 : 1)
}
