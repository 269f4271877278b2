// rudedoziro-devedoz: the wox plug-in for Kubernetes release operations.
#include "service/kr/entry.h"

int main(int argc, char** argv) { return kr::Main(argc, argv); }
