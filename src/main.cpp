// Program entry; start-up arrives with the command-line module.
int main() { return 1; }
