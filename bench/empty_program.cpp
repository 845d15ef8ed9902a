// A program that does nothing: under Wine its run time is Wine's own start
// and end, which bench/bench.py takes apart from Dorrin.dll's.
int main() {
  return 0;
}
