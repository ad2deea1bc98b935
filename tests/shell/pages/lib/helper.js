export const describe = () => 'helper module';
