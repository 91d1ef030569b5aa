# The hardware probe enumerates graphics adapters through the Vulkan loader.
target_link_libraries(velmo_platform PUBLIC velmo::vulkan)
