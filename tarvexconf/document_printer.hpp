#pragma once

// The text form of the document model: writes documents built in memory (by the KDL
// converter) as native configuration text, four spaces per level of nesting. The
// formatter has a printer of its own that also keeps the source's layout.

#include <string>

#include "tarvexconf/document.hpp"

namespace tarvex::tarvexconf {

// Appends one statement, without a line feed after its last character.
void write_statement(const Statement& statement, std::string& sink);
// Appends every statement of the block, each followed by a line feed, indented one level.
void write_block_body(const StatementList& block, std::string& sink);

void write_directive(const Directive& directive, std::string& sink);
void write_host_block(const HostBlock& host_block, std::string& sink);
void write_match_block(const MatchBlock& match_block, std::string& sink);
void write_condition(const MatchCondition& condition, std::string& sink);
void write_operand(const MatchOperand& operand, std::string& sink);
// With `bracket_protocol` the protocol word, and with `bracket_name` a host name, is written
// between brackets, as a word that would not read back bare is.
void write_host_pattern(const HostPattern& pattern, std::string& sink,
                        bool bracket_protocol = false, bool bracket_name = false);
void write_host(const HostTarget& host, std::string& sink);
void write_value(const Value& value, std::string& sink);

// A literal part as its text; a variable as "{{", its labels joined by ".", "}}".
std::string interpolation_part_text(const StringPart& part);

// "==", "!=", "~", "!~", "in".
std::string_view match_operator_text(MatchOperator op) noexcept;

// An IPv6 address in brackets around its RFC 5952 text, an IPv4 address in dotted decimal.
std::string address_text(const boost::asio::ip::address& address);

}  // namespace tarvex::tarvexconf
