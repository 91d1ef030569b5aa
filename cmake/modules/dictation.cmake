# Paste and typing: XTest input on the X connection of the clipboard.
target_link_libraries(velmo_platform PUBLIC velmo::x11 velmo::xtst)
