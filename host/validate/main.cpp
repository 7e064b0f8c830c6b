// ombrix-validate: the command. Reads the command line (command-line.cpp),
// runs every selected check through its runner (runner.cpp), each in a child
// of its own, and prints a row as each check ends, then the JSON report
// (report.cpp). Started as "--run-check NAME ..." it is one such child
// (child-mode.cpp).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "command-line.h"
#include "remote-check.h"
#include "report.h"
#include "runner.h"

namespace validate {
int child_main(int argc, char **argv);
}

using namespace validate;

namespace {

// Whether the init check says the module cannot be initialised (or hangs)
// with the given arguments, rather than that it initialises with a fault.
bool init_broken(const check_result &r) {
    if (r.status != "FAIL" || r.findings.empty()) return false;
    const std::string &f = r.findings[0];
    return f.rfind("initialisation failed", 0) == 0 ||
           f.find("during \"initialising\"") != std::string::npos;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--run-check") == 0) return child_main(argc, argv);
    if (argc > 1 && strncmp(argv[1], "--remote-", 9) == 0) return remote_helper_main(argc, argv);
    command_line cl;
    if (int r = parse_command_line(argc, argv, &cl); r >= 0) return r;
    run_config &cfg = cl.cfg;
    runner_setup();
    if (!cfg.opts.args.empty()) {
        cfg.args_memfd = args_memory_file(cfg.opts.args);
        if (cfg.args_memfd < 0) {
            fprintf(stderr, "ombrix-validate: can't hold the argument string: %s\n",
                    strerror(errno));
            return exit_fail;
        }
    }

    print_header(cfg);
    std::vector<check_result> results;
    bool failed = false, broken = false;
    for (const check_info *c : cl.selected) {
        if (stop_requested() != 0) break;
        check_result r =
            broken && c->role == check_info::dependent
                ? skipped(cfg, *c, "the module did not initialise with these arguments (see init)")
                : c->runner(cfg, *c);
        if (c->role == check_info::gate && init_broken(r)) broken = true;
        save_failures(cfg, r);
        failed = failed || r.status == "FAIL";
        print_row(r);
        results.push_back(std::move(r));
    }
    if (int sig = stop_requested(); sig != 0) {
        reap_leftovers();
        fprintf(stderr, "ombrix-validate: stopped by SIG%s; no check child is left running\n",
                sigabbrev_np(sig));
        if (cl.json != nullptr) {
            fclose(cl.json); // a report of a run cut short would mislead
            unlink(cfg.json_file.c_str());
        }
        // End as the signal would have ended it, for the shell that sent it.
        signal(sig, SIG_DFL);
        raise(sig);
        return 128 + sig;
    }
    if (cl.json != nullptr && !write_json(cl.json, cfg, results, failed)) {
        fprintf(stderr, "ombrix-validate: can't write the report %s: %s\n", cfg.json_file.c_str(),
                strerror(errno));
        return exit_usage;
    }
    return failed ? exit_fail : exit_pass;
}
