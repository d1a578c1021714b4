// End-to-end speed of the driver against a local mosquitto broker.
//
// One program, several modes; each prints "RESULT name=value" lines and a
// table for people:
//   inbound   messages decoded per second by a SUB session of 50 tags, against
//             mosquitto_sub on the same stream from the same publisher;
//   inbound-sessions  the aggregate decode rate of N subscribing sessions,
//             each on its own stream, against one session;
//   outbound  host writes per second published by a mode-0 PUB session,
//             against a bare client sending the same payloads;
//   outbound-sparkplug  the same with the session a Sparkplug B node: each
//             write goes out as one NDATA of the changed metric, at QoS 0;
//   idle      CPU of 200 connected sessions that have nothing to do;
//   memory    resident size of 200 sessions / 5000 tags, and the cost of one
//             queued value;
//   publish   (helper) the publisher that the other modes start as a child
//             process, so that it never shares the client library's threads
//             with the driver under test. Inbound streams are MQTT packets
//             written straight to a socket: the asynchronous Paho client,
//             kept as --publisher paho, stalls when the broker pushes back
//             and then bounds both sides of the comparison.
//
// Every child (broker, publisher, mosquitto_sub) is started from the main
// thread, listens or connects on 127.0.0.1 only and is ended by its PID.
// Every wait is bounded by the configuration's deadline. The driver runs in
// this process; its log (standard error) goes to a file.
#include <signal.h>

#include "DriverUnderTest.h"
#include "E2eBasics.h"
#include "Modes.h"

using namespace e2e;

int main(int argc, char** argv)
{
    Options o;
    if (!parseOptions(argc, argv, o)) {
        usage();
        return 2;
    }
    g_fields = o.tags;
    if (o.mode == "publish")
        return runPublisher(o);
    redirectDriverLog(o.driverLog);
    note("driver log: %s", o.driverLog.c_str());
    signal(SIGPIPE, SIG_IGN);
    bool ok = false;
    if (o.mode == "inbound")
        ok = runInbound(o);
    else if (o.mode == "inbound-sessions")
        ok = runInboundSessions(o);
    else if (o.mode == "outbound" || o.mode == "outbound-sparkplug")
        ok = runOutbound(o);
    else if (o.mode == "idle")
        ok = runIdle(o);
    else if (o.mode == "memory")
        ok = runMemory(o);
    else {
        usage();
        return 2;
    }
    note("driver log: %zu warnings, %zu errors", countInFile(o.driverLog, " WARN "),
        countInFile(o.driverLog, " ERROR "));
    return ok ? 0 : 1;
}
