/* Does nothing and succeeds: the child of the static process-start floor, linked statically. */
int main(void) { return 0; }
