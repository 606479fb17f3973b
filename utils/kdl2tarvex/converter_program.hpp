#pragma once

#include <string>
#include <vector>

#include "tarvexconf/document.hpp"
#include "utils/kdl2tarvex/translator.hpp"

namespace tarvex::kdl2tarvex {

// The output file's text: the notes as comment lines, then the statements one empty line
// apart, without a line feed after the last.
std::string conversion_text(const std::vector<tarvexconf::Statement>& statements,
                            const ConversionMessages& messages);

// The whole program: command line, read, convert, write, warnings. Returns the exit status.
int run_converter(int argc, char** argv);

}  // namespace tarvex::kdl2tarvex
