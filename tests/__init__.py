# A regular package, so that a top-level "tests" package that some dependency installs into
# site-packages (draccus 0.10.0 does) cannot shadow this one.
