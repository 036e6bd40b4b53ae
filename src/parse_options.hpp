#pragma once

#include "settings.hpp"

#include <string>

// What the command line tells the run to do.
struct command_line {
    enum action { run, help, version, refused, too_few_paths } what = run;
    settings values;
    std::string error; // for `refused`: the line that says why, without "ttyfeed: " and its line end
};

// GNU-style options before the two paths, `--` ending them; what follows the second path
// is ignored.
command_line parse_options(int argc, char* argv[]);

// The usage: the synopsis and every option, one per line, ending in a line end.
std::string usage_text();
