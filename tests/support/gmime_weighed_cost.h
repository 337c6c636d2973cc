#pragma once
// What an object GMime built costs, weighed as the header guard weighs it, for the guard's tests
// and the render fuzzer.
#include <gmime/gmime.h>

#include <cstddef>

#include "mail/header_guard.h"

namespace vrel::test {

// The addresses of a list, a group's members among them.
inline std::size_t addresses_in(InternetAddressList* list) {
  std::size_t n = 0;
  for (int i = 0; list && i < internet_address_list_length(list); ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    ++n;
    if (INTERNET_ADDRESS_IS_GROUP(a)) n += addresses_in(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
  }
  return n;
}

// One object's own share: its fields; for a message the addresses GMime reads (its own section
// is its part's); for a part the part, the parameters of its Content-Type and Content-Disposition
// and the disposition; for the part that holds an attached message, the message too.
inline std::size_t weighed_cost(GMimeObject* o) {
  using namespace vrel::mime;
  std::size_t cost = 0;
  if (GMimeHeaderList* l = g_mime_object_get_header_list(o)) cost += kFieldCost * static_cast<std::size_t>(g_mime_header_list_get_count(l));
  if (GMIME_IS_MESSAGE(o)) {
    for (auto type : {GMIME_ADDRESS_TYPE_SENDER, GMIME_ADDRESS_TYPE_FROM, GMIME_ADDRESS_TYPE_REPLY_TO, GMIME_ADDRESS_TYPE_TO,
                      GMIME_ADDRESS_TYPE_CC, GMIME_ADDRESS_TYPE_BCC})
      cost += kAddressMarkCost * addresses_in(g_mime_message_get_addresses(GMIME_MESSAGE(o), type));
    return cost;
  }
  cost += kPartCost;
  if (GMIME_IS_MESSAGE_PART(o) && g_mime_message_part_get_message(GMIME_MESSAGE_PART(o))) cost += kAttachedMessageCost;
  if (GMimeContentType* t = g_mime_object_get_content_type(o))
    cost += kParameterCost * static_cast<std::size_t>(g_mime_param_list_length(g_mime_content_type_get_parameters(t)));
  if (GMimeContentDisposition* d = g_mime_object_get_content_disposition(o))
    cost += kDispositionCost +
            kParameterCost * static_cast<std::size_t>(g_mime_param_list_length(g_mime_content_disposition_get_parameters(d)));
  return cost;
}

}  // namespace vrel::test
