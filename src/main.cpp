// Process entry point: chooses the role and hands over.
#include "main_role.h"

int main(int argc, char** argv) { return main_role::dispatch_role(argc, argv); }
