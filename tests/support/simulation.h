// What the policy simulations share: a seed that a failure names and a
// rerun replays, and the shortest run of steps that still breaks a
// guarantee.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

// One step of a run: its kind, and its choices as numbers that a replay
// takes modulo what exists then, so that a run with steps left out still
// replays.
template <class Kind> struct sim_step {
    Kind kind;
    uint32_t a;
    uint32_t b;
};

// A fresh seed each run, so that runs go on finding new cases;
// CHARCOUNT_SIMULATION_SEED replays the one a failure named.
inline uint32_t simulation_seed() {
    if (const char *seed = std::getenv("CHARCOUNT_SIMULATION_SEED"))
        return static_cast<uint32_t>(std::stoul(seed));
    return std::random_device{}();
}

// Takes each step on model, checking the guarantees after it: the first
// broken one, with "step N: " before it, or "" when none is.
template <class Model, class Step>
std::string run_steps(Model &model, const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        std::string broken = model.apply(steps[i]);
        if (broken.empty())
            broken = model.check();
        if (!broken.empty())
            return "step " + std::to_string(i) + ": " + broken;
    }
    return "";
}

// Leaves steps out, in ever smaller runs and then one at a time, as long as
// run (the first broken guarantee, or "" when none is) still says one is
// broken.
template <class Step, class Run>
std::vector<Step> shortest_breaking(std::vector<Step> steps, Run &&run) {
    for (size_t chunk = steps.size() / 2; chunk > 1; chunk /= 2)
        for (size_t at = 0; at + chunk <= steps.size();) {
            std::vector<Step> fewer = steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(at),
                        fewer.begin() + static_cast<std::ptrdiff_t>(at + chunk));
            if (!run(fewer).empty())
                steps = std::move(fewer);
            else
                at += chunk;
        }
    for (bool shorter = true; shorter;) {
        shorter = false;
        for (size_t i = steps.size(); i-- > 0;) {
            std::vector<Step> fewer = steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            if (!run(fewer).empty()) {
                steps = std::move(fewer);
                shorter = true;
            }
        }
    }
    return steps;
}

// count steps from seed, each kind as often as its weight (in order of the
// kinds' values) says.
template <class Kind>
std::vector<sim_step<Kind>> random_steps(uint32_t seed, size_t count,
                                         std::initializer_list<uint32_t> weights) {
    uint32_t total = 0;
    for (uint32_t w : weights)
        total += w;
    std::mt19937 random(seed);
    std::vector<sim_step<Kind>> steps;
    for (size_t i = 0; i < count; i++) {
        uint32_t pick = random() % total, kind = 0;
        for (uint32_t w : weights) {
            if (pick < w)
                break;
            pick -= w;
            kind++;
        }
        uint32_t a = random();
        steps.push_back({static_cast<Kind>(kind), a, static_cast<uint32_t>(random())});
    }
    return steps;
}

// Replays runs random runs from first_seed on; for the first that breaks a
// guarantee (run: the first broken one, or "" when none is, with "step N: "
// before it), its seed, what broke, and the shortest run of steps found that
// breaks one, each step named by names. "" when none breaks any.
template <class Kind, class Run>
std::string first_broken_run(uint32_t first_seed, uint32_t runs, size_t count,
                             std::initializer_list<uint32_t> weights,
                             std::initializer_list<const char *> names, Run &&run) {
    for (uint32_t i = 0; i < runs; i++) {
        uint32_t seed = first_seed + i;
        std::vector<sim_step<Kind>> steps = random_steps<Kind>(seed, count, weights);
        std::string broken = run(steps);
        if (broken.empty())
            continue;
        // Only the steps up to the one that broke it.
        steps.resize(std::stoul(broken.substr(5)) + 1);
        std::vector<sim_step<Kind>> shortest = shortest_breaking(steps, run);
        std::ostringstream out;
        out << "seed " << seed << ": " << broken << "\nshortest run that breaks it ("
            << run(shortest) << "):\n";
        for (const auto &s : shortest)
            out << "  " << names.begin()[static_cast<size_t>(s.kind)] << " " << s.a << " " << s.b
                << "\n";
        return out.str();
    }
    return "";
}
