// gaugebench dial DESCRIPTION.toml [--out DIR]: draws a dial and its needle from a small
// description and writes them with the calibration header that matches them (gaugebench/dial.h).
#include "commands.h"
#include "shared.h"
#include "gaugebench/dial.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace gaugebench::commands {

void addDialCommand(CLI::App& app)
{
    struct Args {
        std::string description, out = ".";
        bool quiet = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "dial", "Draw a dial and its needle from a description, with the calibration header that matches them");
    cmd->add_option("DESCRIPTION", args->description, "Dial description (.toml): size, sweep, range, ticks, ...")
        ->required();
    cmd->add_option("--out", args->out, "Folder for dial.bmp, needle.bmp and dial.h (default: the current folder)")
        ->type_name("DIR");
    cmd->add_flag("-q,--quiet", args->quiet, "Print nothing when all went well");
    cmd->callback([args] {
        CommandFiles files;
        files.reads(args->description, "dial description");
        for (const char* name : {"dial.bmp", "needle.bmp", "dial.h"})
            files.writes((std::filesystem::path(args->out) / name).string(), "--out");
        files.check("dial");
        auto written = drawDialFiles(args->description, args->out);
        if (!written) fail("dial", written.error());
        if (!args->quiet) std::cout << *written << std::flush;
    });
}

}  // namespace gaugebench::commands
