// The console report of a benchmark run, keeping every run by its name for
// the summary table a benchmark prints after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class runs_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                runs_.insert_or_assign(r.run_name.function_name, r);
        ConsoleReporter::ReportRuns(runs);
    }
    // The named counter of the run registered under the name, 0 without one.
    double counter(const std::string& name, const std::string& counter) const {
        auto it = runs_.find(name);
        if (it == runs_.end()) return 0;
        auto c = it->second.counters.find(counter);
        return c != it->second.counters.end() ? c->second.value : 0;
    }
    // Real time per iteration in the run's unit, 0 without the run.
    double real_time(const std::string& name) const {
        auto it = runs_.find(name);
        return it != runs_.end() ? it->second.GetAdjustedRealTime() : 0;
    }

private:
    std::map<std::string, Run> runs_;
};

}  // namespace bench
