// Reading a libp2p stream to its end and writing bytes then closing the writing half, shared by
// the test nodes.
export async function readAll (stream, cap) {
  const parts = []
  let total = 0
  for await (const chunk of stream) {
    const bytes = chunk.subarray()
    parts.push(bytes)
    total += bytes.length
    if (total >= cap) break
  }
  const out = new Uint8Array(total)
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}

export async function sendAll (stream, bytes) {
  for (let at = 0; at < bytes.length; at += 65536) {
    if (!stream.send(bytes.subarray(at, Math.min(bytes.length, at + 65536)))) await stream.onDrain()
  }
  await stream.close()
}
