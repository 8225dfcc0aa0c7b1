# add_gauge_module() lands here with the module build
