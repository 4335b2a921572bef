// The bus layer in one include: D-Bus connections (the session bus or a private one), bus names,
// exported objects, method calls with replies bridged to tasks, signals, and the identity of callers.
// Every user of D-Bus in the programs (XPC, distributed notifications, launchd activation, the
// workspace, cross-process Accessibility and event taps) goes through it.
//
// Built on sd-bus (libsystemd) directly. sdbus-c++ 1.2, which Debian ships, copies a byte array one
// byte at a time (a 256 KB round trip takes ~40 ms through it against ~1.4 ms with sd-bus's
// sd_bus_message_append_array/read_array) and keeps its sd_bus_message private, so it cannot carry a
// byte array in one piece; and since every value here is marshalled from a plain `Value` tree by its
// signature anyway, its typed templates would add nothing. sd-bus gives the rest: vtables (hence
// introspection, so busctl can list and call our methods), asynchronous calls, matches and peer
// credentials.
//
// Threading:
// - Each connection runs one thread of its own (its event loop), which reads and dispatches what
//   arrives. sd-bus objects (the bus, messages, slots, pending calls) are touched only under the
//   connection's lock and never leave the module: the bus thread holds the lock while it processes
//   and lets go of it only to wait. A call, a reply or a signal is written by the thread that sends
//   it, under that lock, rather than handed to the bus thread: a hop there cost each round trip a
//   thread wake-up on either side (measured in bench/BusBench.cpp). Everything else (exporting,
//   matches, dropping a call) is still handed over, in order.
// - What comes back (a reply, a signal, an incoming call) is decoded on the bus thread into plain
//   values and handed to the executor the owner named: a call's reply resumes the calling task on its
//   own executor, a handler runs on the executor given with its object or subscription. By default it
//   is posted there, and nothing of ours runs on the bus thread, except the handlers of methods that
//   ask for it (`runsOnBusThread`: cheap ones that need no executor).
// - A connection opened with `deliversOnBusThread` (XPC's) holds what a message brings for the
//   executors, stops handling messages, and hands it out without the lock: a lone item for an idle
//   strand runs on the bus thread itself, as that strand's own work (it is current there, and nothing
//   else of the strand runs meanwhile), with the first few continuations it queues; anything else, and
//   what a message of more than 64 KiB brings, is posted as before. Then the messages still queued are
//   handled. Items thus go out in the order of their messages, and user work never runs under the
//   bus lock. What changes is that the bus thread may be the thread, and that it reads nothing else
//   until the work returns. Posting cost a round trip two pool wake-ups (bench/BusBench.cpp, BM_BusCall
//   against BM_BusCallDeliveredOnBusThread). So no strand may wait synchronously on such a connection
//   (the bus thread would wait for itself), and it suits a private link whose work is short; a delivery
//   may drop the last reference to it.
// - Calls always carry an explicit `Timeout` (finite timeouts run on `Clock::current()`, so tests use
//   the manual clock); sd-bus's own default of 25 s is switched off on every connection.
// - A caller's cancellation ends its wait at once with CancellationError; the call is dropped and a
//   late reply is discarded.
//
// A round trip between two of our processes thus costs four thread wake-ups: the bus thread and the
// handler's executor on the service's side, the bus thread and the caller's executor on the client's
// (a raw synchronous sd-bus call costs two, one per side); three with a handler on the bus thread, two
// between connections that deliver on their bus threads. Each wake-up of a bus thread handles every
// message that is ready.
//
// Copies: a byte array is copied once into the message that carries it and once out of the message
// that brings it (the arguments a handler or a caller gets own their bytes); `pack`, `unpack` of
// arguments given away, and handing arguments on to a reply move it (bench/BusBench.cpp reports the
// copies per call).
//
// Texts: what a service answers (a reply's strings, an error's description) is made text the bus
// takes: each ill-formed UTF-8 sequence, and each noncharacter (which sd-bus refuses), becomes U+FFFD,
// so that an error quoting stray bytes still reaches the caller as itself instead of being lost. What
// a caller sends (a call's arguments, a signal) is checked and refused at once instead, so that it
// learns of it; so are NUL characters and invalid names, paths and signatures everywhere.
//
// A minimal service and client:
//
//   auto subscription = connection->exportObject("/com/example/Echo",
//       {{"com.example.Echo", {{"Echo", "s", "s", [](bus::IncomingCall call, bus::MethodReply reply) {
//         reply.send(call.arguments);  // now, or later from any thread
//       }}}}}, strand);
//   Task<bus::NameRequestResult> request = connection->requestName("com.example.Echo");
//   co_await std::move(request);
//
//   Task<bus::Arguments> echo = client->call({"com.example.Echo", "/com/example/Echo", "com.example.Echo",
//   "Echo",
//                                             bus::pack(std::string("hi"))}, bus::Timeout::after(5s));
//   bus::Arguments reply = co_await std::move(echo);
//   auto [text] = bus::unpack<std::string>(reply);
//
// (Tasks are made before they are awaited: g++ 12 mishandles temporaries inside a co_await expression.
// Every task of the layer holds its connection, so it may start or end after the caller let go.)
#pragma once

#include "Bus/BusError.h"
#include "Bus/Connection.h"
#include "Bus/Value.h"
