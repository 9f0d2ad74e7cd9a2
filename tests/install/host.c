/* A tiny host: runs one query and prints the answer. */
#include <stdio.h>
#include <zelk_core.h>

int main(int argc, char** argv) {
  const char* conn = argc > 1 ? argv[1] : "{\"host\":\"127.0.0.1\",\"user\":\"sa\"}";
  char* answer = zelk_core_query(conn, NULL, "SELECT @@version", 0, 5);
  printf("zelk core %s: %s\n", zelk_core_version(), answer ? answer : "(no answer)");
  zelk_core_free(answer);
  return answer ? 0 : 1;
}
