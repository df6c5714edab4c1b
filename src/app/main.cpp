/*
 * Hands the process to the shell's `run`, which ends it itself.
 */
#include "app/shell.hpp"

int main() { app::run(); }
