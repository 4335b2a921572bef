/*
 * Turns order-keeping JSON into text, replacing ill-formed UTF-8 instead of throwing.
 */
#include "JSONCoding/OrderedJSON.h"

namespace tarvix {

std::string dumpJSON(const OrderedJSON& value, int indent) {
  return value.dump(indent, ' ', false, OrderedJSON::error_handler_t::replace);
}

}  // namespace tarvix
