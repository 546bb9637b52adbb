#pragma once
// Pure helpers of the mail servers' command handling: splitting a received
// line into its command word and argument, and reading an argument's value.
// No socket, no state: the session threads and the tests call them alike.
#include <cstddef>
#include <string>
#include <string_view>



struct SoCommand {
    std::string word; // bytes 33..127, at most 63, a-z upper-cased; empty when none
    std::string_view arg; // what follows the separators; empty when absent
    bool hasArg = false;
};

// The command word is the first run of bytes 33..127; the argument starts
// after the separators (1..32, 128..255) that follow it.
SoCommand SoSplitCommand(std::string_view line);

// The value of an argument: cut at its first CR LF, blanks trimmed on both
// sides (a bare CR or LF at the end counts as a blank, for clients that end
// lines with LF only).
std::string SoArgValue(std::string_view arg);

// A decimal number at the start of text (leading blanks skipped); 0 when it
// does not start with a digit. Saturates instead of overflowing.
long SoDecimal(std::string_view text);


