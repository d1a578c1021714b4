// A publishing session as a Sparkplug B edge node: its births, data, deaths,
// commands and primary-host state around the session's connections.
//
// Threads: the session thread prepares each attempt, publishes births and
// deaths and decides on a walk; host threads and the session thread publish
// data (publishSessionNow); the client library's threads deliver commands
// and STATE messages and subscribe on connect. Each function says which.
#pragma once

#include <MQTTAsync.h>

#include <cstdint>

#include "config/MqttRecords.h"

// True for a session that is a Sparkplug B edge node (publishing, payload
// type SPARKPLUG).
bool isSparkplugSession(const MqttSessionInfo& s);

// Session thread, once at its start: the node's metrics and topics.
void sparkplugPrepareSession(int index);

// Session thread, before each connection attempt: the attempt's will (the
// NDEATH of the bdSeq the connection will carry) into `will`, whose payload
// points into the session's state until the next attempt; the host state is
// forgotten.
void sparkplugPrepareAttempt(int index, MQTTAsync_willOptions& will);

// Client-library thread, on a new connection: subscribes to NCMD and, with
// a primary host, its STATE topic.
void sparkplugSubscribe(MqttSessionInfo& s);

// Client-library thread: a message on one of the node's subscriptions.
void sparkplugMessageArrived(MqttSessionInfo& s, const char* topic, int topicLen, const MQTTAsync_message& message);

// Session thread, on every poll of a connection: publishes the NBIRTH when
// it is due (a new connection, a rebirth request, the primary host coming
// online). True when the primary host went offline: the caller ends the
// connection and walks to the next broker.
bool sparkplugStep(int index);

// Publishes the NDATA of the metrics that changed; false when nothing was
// sent (no change, not born, not connected). Host threads and the session
// thread, through publishSessionNow.
bool publishSparkplugData(int index);

// Session thread, before a deliberate disconnect: publishes the NDEATH.
void sparkplugPublishDeath(int index);

// Session thread, after a connection that was made has ended: the next
// connection carries the next bdSeq.
void sparkplugConnectionEnded(int index);
