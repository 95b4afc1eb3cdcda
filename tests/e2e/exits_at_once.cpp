// Stands in for a release whose program is broken: it ends at once, whatever it is asked.
int main() {
  return 3;
}
