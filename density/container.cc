// Stand-in until the readers land: no format is recognised but ELF and PE,
// named from their layout.
#include "density/container.h"

Container recognizeContainer(const ContainerBytes&) { return {}; }

Container recognizeContainerInMemory(const unsigned char*, std::size_t) { return {}; }

Container containerOfLayout(const ExecutableLayout& layout) {
    Container container;
    if (layout.format == ExecutableFormat::NONE) return container;
    container.name = layout.format == ExecutableFormat::ELF ? "elf" : "pe";
    container.valid = layout.problem.empty();
    container.hasProblem = !container.valid;
    container.problem.text = container.hasProblem ? "the headers do not hold" : nullptr;
    return container;
}
