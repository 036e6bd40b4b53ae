#pragma once

#include "ending.hpp"
#include "settings.hpp"

#include <string>

// What the command line tells the run to do.
struct command_line {
    enum action { run, help, version, refused, too_few_paths } what = run;
    settings values;
    std::string error; // for `refused`: the line that says why, without "ttyfeed: " and its line end

    // For a command line refused or with too few paths: how the run ends.
    run_result ending() const
    {
        run_result result{what == refused ? fault::command_line : fault::too_few_paths};
        result.detail = error;
        return result;
    }
};

// GNU-style options anywhere on the line, `--` ending them; the first two words that are no
// options are the paths, and what follows them is ignored.
command_line parse_options(int argc, char* argv[]);

// Says on a terminal that the words after the two paths are ignored: a script relies on
// their being ignored silently.
void mention_ignored(const settings& values);

// Shows the usage (help) or the version on standard output; the exit status.
int answer_help(command_line::action what);

// The usage: the synopsis and every option, one per line, ending in a line end.
std::string usage_text();
