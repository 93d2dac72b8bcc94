#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <optional>
#include <string>

// The one answer of the test resolvers (the tunnel server's and the runtime
// server's): every A question gets the same address.
namespace tarnel::standin {

// The reply to one DNS query (without the two-byte length of DNS over TCP):
// an A question gets `answer` with a 60 s lifetime, any other question an
// empty answer; nothing for what is not a query of one question.
[[nodiscard]] std::optional<std::string> dnsAnswer(const unsigned char* query, std::size_t size, in_addr answer);

// The name a query asks about, in dotted form without the final dot
// ("trace.tarnel.test"); nothing for what dnsAnswer does not answer.
[[nodiscard]] std::optional<std::string> dnsQuestionName(const unsigned char* query, std::size_t size);

}  // namespace tarnel::standin
