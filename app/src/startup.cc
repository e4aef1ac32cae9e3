namespace vantrel::app {
int run(int, char**) { return 0; }
}  // namespace vantrel::app
