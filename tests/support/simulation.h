// What the policy simulations share: a seed that a failure names and a
// rerun replays, and the shortest run of steps that still breaks a
// guarantee.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// A fresh seed each run, so that runs go on finding new cases;
// CHARCOUNT_SIMULATION_SEED replays the one a failure named.
inline uint32_t simulation_seed() {
    if (const char *seed = std::getenv("CHARCOUNT_SIMULATION_SEED"))
        return static_cast<uint32_t>(std::stoul(seed));
    return std::random_device{}();
}

// Leaves steps out, one at a time, as long as run (the first broken
// guarantee, or "" when none is) still says one is broken.
template <class Step, class Run>
std::vector<Step> shortest_breaking(std::vector<Step> steps, Run &&run) {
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
