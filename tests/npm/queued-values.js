// What an aedes cluster still holds for one persistent session: the QoS 1
// and 2 messages on the session's outgoing queue in Redis, which the nodes
// hand over the next time the client connects. The failover tests use it to
// tell a value the cluster never sent apart from one a subscriber lost.
//
// Usage: node queued-values.js REDIS_PORT CLIENT_ID
// Prints "v N" with the payload's "v" field for each queued message, then
// "queued COUNT". Reads the keys aedes-persistence-redis writes (its own
// ioredis and msgpack-lite, installed with it).
'use strict'

const Redis = require('ioredis')
const msgpack = require('msgpack-lite')
const [redisPort, clientId] = process.argv.slice(2)

async function main () {
  const db = new Redis({ host: '127.0.0.1', port: Number(redisPort), lazyConnect: true })
  await db.connect()
  const keys = await db.lrange(`outgoing:${encodeURIComponent(clientId)}`, 0, -1)
  let count = 0
  for (const key of keys) {
    const buf = await db.getBuffer(key)
    if (!buf) continue
    const packet = msgpack.decode(buf)
    if (!packet.payload) continue
    ++count
    try {
      console.log(`v ${JSON.parse(Buffer.from(packet.payload).toString()).v}`)
    } catch (e) {
      console.log(`bad ${key}`)
    }
  }
  console.log(`queued ${count}`)
  db.disconnect()
}

main().catch((err) => {
  console.log(`error ${err.message}`)
  process.exit(1)
})
