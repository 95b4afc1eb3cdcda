#include "app/app.hpp"
#include "platform/console.hpp"

int main(int argc, char** argv) {
  return wendlo::app::Main(wendlo::platform::commandLineArgs(argc, argv));
}
