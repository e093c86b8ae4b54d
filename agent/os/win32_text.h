#pragma once
// For the Windows files (*_win32.cc) alone: UTF-8 to and from the UTF-16 of the Windows API, and
// the command line that starts a program with its arguments as the C runtime will read them.

#include <string>
#include <string_view>
#include <vector>

namespace agent {

std::wstring wide(std::string_view utf8);
std::string narrow(std::wstring_view text);
// argv[0] and the arguments, each quoted where it needs it (backslashes count only before a quote).
std::wstring command_line(const std::vector<std::string>& argv);

}  // namespace agent
