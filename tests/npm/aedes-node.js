// One node of an aedes cluster for the driver's tests: sessions and
// subscriptions persist in Redis (aedes-persistence-redis) and messages
// travel between nodes through Redis (mqemitter-redis), the way clustered
// brokers share them.
//
// Usage: node aedes-node.js PORT REDIS_PORT NODE_ID
// Listens on 127.0.0.1:PORT only and prints "listening PORT" once it
// accepts connections; ends on SIGTERM. Prints one line per step of a
// client's session and per acknowledgement it receives, each with the
// milliseconds since the node started, so a test that fails shows how long
// the node took to accept a session and what the subscriber acknowledged.
'use strict'

const net = require('net')
const [port, redisPort, id] = process.argv.slice(2)
const redis = { host: '127.0.0.1', port: Number(redisPort) }
const mq = require('mqemitter-redis')(redis)
const persistence = require('aedes-persistence-redis')(redis)
const started = Date.now()
function note (text) {
  console.log(`${Date.now() - started} ms ${text}`)
}

function preConnect (client, packet, done) {
  note(`client ${packet.clientId} CONNECT clean=${packet.clean ? 1 : 0}`)
  done(null, true)
}
const aedes = require('aedes')({ id, mq, persistence, preConnect })

const server = net.createServer(aedes.handle)
server.listen(Number(port), '127.0.0.1', () => {
  console.log(`listening ${port}`)
})
aedes.on('client', (client) => note(`client ${client.id} registered`))
aedes.on('connackSent', (connack, client) =>
  note(`client ${client.id} connack rc=${connack.returnCode} sessionPresent=${connack.sessionPresent ? 1 : 0}`))
aedes.on('clientReady', (client) => note(`client ${client.id} ready`))
aedes.on('subscribe', (subs, client) =>
  note(`client ${client && client.id} subscribed ${subs.map((s) => s.topic).join(' ')}`))
aedes.on('clientDisconnect', (client) => note(`client ${client.id} disconnected`))
// One line per QoS 1 acknowledgement, with the message's "v": the tests tell
// a value a subscriber acknowledged and then lost from one never sent.
aedes.on('ack', (packet, client) => {
  if (!packet || !client || !packet.payload) return
  try {
    note(`client ${client.id} acked ${JSON.parse(Buffer.from(packet.payload).toString()).v}`)
  } catch (e) {}
})
aedes.on('clientError', (client, err) => note(`client ${client && client.id} error ${err.message}`))
process.on('SIGTERM', () => server.close(() => aedes.close(() => process.exit(0))))
