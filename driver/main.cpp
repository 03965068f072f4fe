// Entry point of tanquil: the whole program is the driver's wrapper_main.
#include <sys/stat.h>

#include "driver/wrapper.h"

int main(int argc, char** argv) {
  // Nothing the wrapper creates (nor the VBoxManage commands it starts) is
  // writable by others, whatever umask the client left it.
  umask(umask(0) | S_IWOTH);
  return wrapper_main(argc, argv);
}
