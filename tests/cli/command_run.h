// Running the built gaugebench as a user runs it, for the command tests: each test gets its
// own temporary folder, and every run is bounded in time (a command that hangs is killed and
// shows as exit code 124).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace command_run {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

inline std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline std::string slurp(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() /
              ("gaugebench-cli-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path write(const std::string& name, const std::string& text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }

    // gaugebench with `args`, stdin empty, stdout and stderr kept. The CI a test runs on does
    // not change what it sees (GITHUB_ACTIONS turns annotations on) unless `environment`
    // ("NAME=value ...") sets it.
    Outcome run(const std::vector<std::string>& args, int seconds = 120, const std::string& environment = "")
    {
        std::string cmd = "env -u GITHUB_ACTIONS " + environment + " timeout -k 5 " + std::to_string(seconds) + " " +
                          quote(GAUGEBENCH);
        for (const auto& a : args)
            cmd += " " + quote(a);
        cmd += " >" + quote((dir / "stdout").string()) + " 2>" + quote((dir / "stderr").string()) + " </dev/null";
        const int status = std::system(cmd.c_str());
        Outcome r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = slurp(dir / "stdout");
        r.err = slurp(dir / "stderr");
        return r;
    }

    fs::path dir;
};

}  // namespace command_run
