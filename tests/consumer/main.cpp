/*
 * Uses an event with a listener, a vector and an alignment from the graphics module, and exits
 * with 0 when all three results are right, otherwise 1.
 */
#include <cstdint>
#include <cstdio>
import Velmora.Graphics;

int main() {
    Velmora::Event<int> event;
    int sum = 0;
    Velmora::EventListener<int> listener(&event, [&](int v) { sum += v; }, 0);
    event.Invoke(41);
    Velmora::Vector<float, 3, 3> v(1.0f, 2.0f, 3.0f);
    const bool ok = sum == 41 && v.y == 2.0f && Velmora::AlignUp(std::uint32_t{5}, 4u) == 8u;
    std::puts(ok ? "consumer ok" : "consumer wrong");
    return ok ? 0 : 1;
}
