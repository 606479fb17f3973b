#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvexconf/document.hpp"
#include "utils/kdl2tarvex/translator.hpp"

namespace tarvex::kdl2tarvex {

// The output file's text: the notes as comment lines, then the statements one empty line
// apart, without a line feed after the last.
std::string conversion_text(const std::vector<tarvexconf::Statement>& statements,
                            const ConversionMessages& messages);

// Why `printed`, the text written for `statement`, would not be read back by the server as
// that statement (it does not parse, or parses as something else: a string that turns into
// an interpolation, text that changes); none when it reads back the same. Positions and
// layout are not compared.
std::optional<std::string> read_back_error(const tarvexconf::Statement& statement,
                                           std::string_view printed);

// The whole program: command line, read, convert, write, warnings. Returns the exit status.
int run_converter(int argc, char** argv);

}  // namespace tarvex::kdl2tarvex
