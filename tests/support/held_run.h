// Waiting for a started program to reach a point where it stays: a step at
// which the fault shim holds it (or only marks that it passed), or a lock
// that another run holds.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "run_program.h"

// The bound on one wait; the shim holds a run for two minutes at most.
constexpr int held_wait_seconds = 120;

// Waits until mark (the shim's HOLD_DIR/held) exists.  A program that ends
// first fails the wait at once; one still short of the mark at the bound is
// killed.  Either way it is finished, and the failure gives its status and
// output.
::testing::AssertionResult wait_until_held(running_program &program, const std::string &mark);

// Waits, likewise, until the program is blocked on the flock() of the
// directory dir, which another process holds: /proc/locks lists it waiting.
// A program held past the lock instead (the shim's held_mark appears) fails
// the wait at once too, and is killed.
::testing::AssertionResult wait_until_waiting_for_lock(running_program &program,
                                                       const std::string &dir,
                                                       const std::string &held_mark = "");
