// Entry point of tanquil: the whole program is the driver's wrapper_main.
#include "driver/wrapper.h"

int main(int argc, char** argv) { return wrapper_main(argc, argv); }
