// MQTT.js in the driver's place for the aedes cluster's failover test: one
// persistent QoS 1 subscriber that moves from node A to node B the way the
// driver's session does, so the cluster's own part of a loss shows apart
// from the driver's.
//
// Usage: node cluster-subscriber.js PORT_A PORT_B CLIENT_ID TOPIC SWITCH_MS RESUBSCRIBE
// Connects to 127.0.0.1:PORT_A with clean=false and subscribes TOPIC at QoS 1.
// When that connection closes it waits SWITCH_MS (the driver's retry of the
// dead node and its connect wait) and connects a new client to PORT_B with the
// same id and clean=false. RESUBSCRIBE 1 subscribes there again even when the
// broker reports the session present (as the driver does); 0 relies on the
// session, as MQTT.js itself does. A node that does not answer the CONNECT
// within 10 s is asked again a second later, as the driver would.
//
// Prints "connected PORT sessionPresent=N", "subscribed PORT" and, for each
// message, "v N" with the payload's "v" field. Ends on SIGTERM.
'use strict'

const mqtt = require('mqtt')
const [portA, portB, clientId, topic, switchMs, resubscribe] = process.argv.slice(2)

function open (port, subscribe, reconnectPeriod, onClose) {
  const client = mqtt.connect({
    host: '127.0.0.1',
    port: Number(port),
    clientId,
    clean: false,
    protocolVersion: 4,
    reconnectPeriod,
    connectTimeout: 10000
  })
  client.on('connect', (connack) => {
    console.log(`connected ${port} sessionPresent=${connack.sessionPresent ? 1 : 0}`)
    if (subscribe || !connack.sessionPresent) {
      client.subscribe(topic, { qos: 1 }, () => console.log(`subscribed ${port}`))
    }
  })
  client.on('message', (_, payload) => {
    try {
      console.log(`v ${JSON.parse(payload.toString()).v}`)
    } catch (e) {
      console.log(`bad ${payload.toString()}`)
    }
  })
  client.on('error', (err) => console.log(`error ${port} ${err.message}`))
  client.once('close', onClose)
  return client
}

let current = open(portA, true, 0, () => {
  setTimeout(() => {
    current = open(portB, resubscribe === '1', 1000, () => {})
  }, Number(switchMs))
})

process.on('SIGTERM', () => current.end(true, () => process.exit(0)))
