// Routes for clients that send requests on another's behalf (the chat page's passthrough): an echo of
// what arrived, and answers of every shape such a client must cope with.
//
//   GET|POST|PUT|DELETE /echo, /echo/{name}   {"method", "path", "query", "headers": {name: value},
//                                               "body": text} of the request (repeated fields joined
//                                               with ", ")
//   GET /status/{code}                         {"status": code} with that status
//   GET /array                                 [1, 2, 3]
//   GET /empty                                 200 with an empty JSON body
//   GET /oversized/{bytes}                     a JSON string body of that many bytes (at most 64 MiB)
//   GET|POST /redirect/{code}?to=URL           that status with "Location: URL"
//
// An answer held until the test lets it go is the server's own fault (`Server::holdAnswers`).
#pragma once

#include "MakerServiceCore/Server.h"

namespace tarvix::maker {

void installPassthroughRoutes(Server& server);

}  // namespace tarvix::maker
