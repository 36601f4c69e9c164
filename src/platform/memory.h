// The two 4096-byte blocks come from here, so tests can make an allocation fail.
#pragma once
#include <cstddef>
#include <cstdint>

uint8_t* mem_alloc_block(size_t size);  // nullptr on failure
void mem_free_block(uint8_t* block);
// Test hook: the n-th allocation from now (1 = the next) fails; 0 turns it off.
void mem_fail_allocation(int n);
