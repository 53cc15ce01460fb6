#pragma once

// Counts every allocation of the test program (operator new is replaced in AllocationCounter.cpp,
// linked into the tests that include this), so a test can show that a real-time path allocates
// nothing.

namespace tidewarden::test {

long allocationCount();

}  // namespace tidewarden::test
