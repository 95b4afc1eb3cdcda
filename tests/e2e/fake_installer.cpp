// Stands in for a release installer in the self-update tests: writes the arguments it was given,
// one per line, to the file named by WENDLO_TEST_INSTALLER_RECORD (whole, under a temporary name
// first), and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("WENDLO_TEST_INSTALLER_RECORD");
  if (!record || !*record) return 2;
  std::string tmp = std::string(record) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  for (int i = 1; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  std::remove(record);
  return std::rename(tmp.c_str(), record) == 0 ? 0 : 1;
}
