#pragma once

// How the C library's allocator is set for a program that keeps tens of
// thousands of servers, each with many small blocks (texts, player lists,
// trends), and frees a whole list of them on another thread than the one
// that made them (a stop's old list, a cycle's records).
//
// By default glibc parks small freed blocks in "fast bins" and merges them
// all at once at the next larger request. When another thread has just
// freed a list of servers, that next request is the window thread's, which
// then merges hundreds of thousands of blocks in one go: a stall of 20 to
// 50 ms in the middle of a Start. Without fast bins each freed block is
// merged as it is freed, on the thread that frees it; the per-thread cache
// still serves the frequent small requests.
//
// Meant for the very start of main, before any thread. Returns false where
// the C library refuses the setting (the program runs as before).
bool TuneAllocator();
