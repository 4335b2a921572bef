// The LSP/JSON-RPC client facility in one include.
#pragma once

#include "JSONRPC/ByteTransport.h"
#include "JSONRPC/Connection.h"
#include "JSONRPC/Errors.h"
#include "JSONRPC/Framing.h"
#include "JSONRPC/InMemoryTransport.h"
#include "JSONRPC/InitializingServer.h"
#include "JSONRPC/Message.h"
#include "JSONRPC/MessageTransport.h"
#include "JSONRPC/ProcessTransport.h"
#include "JSONRPC/Server.h"
