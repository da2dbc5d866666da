// kobu-bench-hello: prints one line and ends; what starting any C++ program costs.
#include <iostream>

int main() {
    std::cout << "kobu-bench-hello 1.0" << std::endl;
    return 0;
}
