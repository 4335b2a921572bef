// The JSON-RPC error a finished task ended with, for the tests' assertions.
#pragma once

#include "JSONRPC/Errors.h"

#include "Concurrency/Concurrency.h"

#include <gtest/gtest.h>

namespace tarvix::jsonrpc {

template <class T>
JSONRPCError errorOf(TaskHandle<T>& handle) {
  try {
    handle.wait();
  } catch (const JSONRPCError& error) {
    return error;
  }
  ADD_FAILURE() << "no JSONRPCError";
  return JSONRPCError::decodingFailed("none");
}

}  // namespace tarvix::jsonrpc
