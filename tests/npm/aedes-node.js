// One node of an aedes cluster for the driver's tests: sessions and
// subscriptions persist in Redis (aedes-persistence-redis) and messages
// travel between nodes through Redis (mqemitter-redis), the way clustered
// brokers share them.
//
// Usage: node aedes-node.js PORT REDIS_PORT NODE_ID
// Listens on 127.0.0.1:PORT only and prints "listening PORT" once it
// accepts connections; ends on SIGTERM.
'use strict'

const net = require('net')
const [port, redisPort, id] = process.argv.slice(2)
const redis = { host: '127.0.0.1', port: Number(redisPort) }
const mq = require('mqemitter-redis')(redis)
const persistence = require('aedes-persistence-redis')(redis)
const aedes = require('aedes')({ id, mq, persistence })

const server = net.createServer(aedes.handle)
server.listen(Number(port), '127.0.0.1', () => {
  console.log(`listening ${port}`)
})
aedes.on('clientError', (client, err) => console.log(`client ${client && client.id} error ${err.message}`))
process.on('SIGTERM', () => server.close(() => aedes.close(() => process.exit(0))))
