/*
 * Builds replies to DNS queries that ask one question. questionNameEnd checks the header and walks
 * the name's labels. dnsAnswer and dnsQuestionName both start from its result, so they accept and
 * refuse the same queries.
 */
#include "standins/sing-box/dns_answer.hpp"

namespace tarnel::standin {
namespace {

// Where the question's name ends (its zero byte), when the query is one that
// is answered.
std::optional<std::size_t> questionNameEnd(const unsigned char* query, std::size_t size) {
    // Refused when there are fewer than 12 header bytes, when the response bit (0x80 of byte 2) is
    // set, or when the question count is not 1.
    if (size < 12 || (query[2] & 0x80) != 0 || query[4] != 0 || query[5] != 1) return std::nullopt;
    std::size_t at = 12;
    while (at < size && query[at] != 0) at += query[at] + 1u;
    // The zero byte must be followed by the 2-byte type and 2-byte class; e.g. size 30 with the
    // zero at 25 passes (25 + 5 = 30).
    if (at + 5 > size) return std::nullopt;
    return at;
}

}  // namespace

std::optional<std::string> dnsAnswer(const unsigned char* query, std::size_t size, in_addr answer) {
    const auto at = questionNameEnd(query, size);
    if (!at) return std::nullopt;
    const std::size_t questionEnd = *at + 5;
    const bool typeA = query[*at + 1] == 0 && query[*at + 2] == 1;
    // Copies the header and question only, so trailing records are dropped; the answer count is
    // set below and the other counts are cleared.
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    reply[2] = static_cast<char>(0x80 | (query[2] & 0x01));  // a response, recursion desired as asked
    reply[3] = static_cast<char>(0x80);                      // recursion available, no error
    reply[6] = 0;
    reply[7] = typeA ? 1 : 0;
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (typeA) {
        // A name pointer to offset 12 (the question's name), type A, class IN, TTL 60, and data
        // length 4.
        const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(record), sizeof record);
        reply.append(reinterpret_cast<const char*>(&answer.s_addr), 4);
    }
    return reply;
}

std::optional<std::string> dnsQuestionName(const unsigned char* query, std::size_t size) {
    const auto end = questionNameEnd(query, size);
    if (!end) return std::nullopt;
    std::string name;
    for (std::size_t at = 12; at < *end; at += query[at] + 1u) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query) + at + 1, query[at]);
    }
    return name;
}

}  // namespace tarnel::standin
