/*
 * Hands the raw argc and argv straight to process_entry.
 */
#include "main/entry.hpp"

int main(int argc, char** argv) { return korvanel::entry::process_entry(argc, argv); }
