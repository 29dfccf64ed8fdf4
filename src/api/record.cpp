// placeholder, replaced by its implementation
namespace velmora {}
